-- ai_analysis_type_keys: stored analysis types change from their Chinese labels to their keys
UPDATE ai_analyses SET analysis_type = 'repeat' WHERE analysis_type = '研发项目重复性分析';
UPDATE ai_analyses SET analysis_type = 'tax_risk' WHERE analysis_type = '研发内容税务风险检测';
UPDATE ai_analyses SET analysis_type = 'completeness' WHERE analysis_type = '过程资料内容完整度检测';
UPDATE ai_analyses SET analysis_type = 'rd_judgement' WHERE analysis_type = '研发判断';
UPDATE ai_analyses SET analysis_type = 'compliance' WHERE analysis_type = '合规与预警';
UPDATE ai_analyses SET analysis_type = 'consistency' WHERE analysis_type = '内容一致性';
